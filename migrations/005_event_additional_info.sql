-- +goose Up
ALTER TABLE public.events ADD COLUMN event_object_params jsonb NOT NULL DEFAULT '{}'::jsonb;
ALTER TABLE public.events ADD COLUMN device_type varchar(50) NOT NULL DEFAULT ''::character varying;
