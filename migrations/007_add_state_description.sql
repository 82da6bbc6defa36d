-- +goose Up
ALTER TABLE public.devices ADD COLUMN state_description text NOT NULL DEFAULT ''::text;
