-- +goose Up
ALTER TABLE public.devices ADD COLUMN main_parent_id int4 NOT NULL DEFAULT 0;
